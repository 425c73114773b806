// The four Whisper models the pages offer, in display order.

export type ModelId = 'tiny' | 'base' | 'small' | 'medium';

export interface ModelCard {
  id: ModelId;
  title: string;
  description: string;
  detail: string;
  sizeText: string;
  recommended: boolean;
}

export const MODEL_CATALOGUE: readonly ModelCard[] = [
  {
    id: 'tiny',
    title: 'Fast',
    description: 'Fastest response, lower accuracy.',
    detail: 'Best for older Macs or quick tests.',
    sizeText: '75 MB',
    recommended: false,
  },
  {
    id: 'base',
    title: 'Balanced',
    description: 'A practical mix of speed and accuracy.',
    detail: 'Best for most users.',
    sizeText: '142 MB',
    recommended: true,
  },
  {
    id: 'small',
    title: 'Accurate',
    description: 'Better accuracy, still practical.',
    detail: 'Best for modern Macs and daily dictation.',
    sizeText: '466 MB',
    recommended: false,
  },
  {
    id: 'medium',
    title: 'Maximum accuracy',
    description: 'Best quality, slower transcription.',
    detail: 'Best for accuracy-critical work.',
    sizeText: '1.5 GB',
    recommended: false,
  },
];

/** Fixed size labels of the download banner (each model's `sizeText`), not computed from byte counts. */
export const MODEL_SIZE_LABELS: Readonly<Record<ModelId, string>> = Object.fromEntries(
  MODEL_CATALOGUE.map((model) => [model.id, model.sizeText]),
) as Record<ModelId, string>;
