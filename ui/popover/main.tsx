// Entry of the main window: the popover and its first-launch wizard.
import '../shared/styles/base.css';
import '../shared/styles/popover.css';
import './popover-page.css';
import { mountPage } from '../shared/runtime';
import { App } from './App';

mountPage(<App />);
