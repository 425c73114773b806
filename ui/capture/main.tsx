// Entry of the capture window.
import '../shared/styles/base.css';
import '../shared/styles/design-system.css';
import './capture.css';
import { mountPage } from '../shared/runtime';
import { CaptureWindowPage } from './CaptureWindowPage';

mountPage(<CaptureWindowPage />);
