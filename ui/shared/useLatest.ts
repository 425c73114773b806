// Guards for answers that arrive late: after the component unmounted, or after a newer request started.
import { useEffect, useRef } from 'react';

export function useMounted(): { readonly current: boolean } {
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

/** Each call of `begin()` makes every earlier token stale; tokens are stale after unmount too. */
export function useRequestTokens(): { begin(): () => boolean } {
  const mounted = useMounted();
  const latest = useRef(0);
  const tokens = useRef({
    begin: () => {
      const id = ++latest.current;
      return () => mounted.current && latest.current === id;
    },
  });
  return tokens.current;
}
