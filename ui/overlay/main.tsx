// Entry of the dictation overlay window.
import './overlay.css';
import { mountPage } from '../shared/runtime';
import { OverlayPill } from './OverlayPill';

mountPage(<OverlayPill />);
