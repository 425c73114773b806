// Entry of the live-subtitle window.
import './subtitle.css';
import { mountPage } from '../shared/runtime';
import { SubtitlePage } from './App';

mountPage(<SubtitlePage />);
