// Entry of the live-subtitle window.
import './subtitle.css';
import { mountPage } from '../shared/runtime';
import { App } from './App';

mountPage(<App />);
