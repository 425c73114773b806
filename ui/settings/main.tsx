// Entry of the settings window.
import '../shared/styles/base.css';
import '../shared/styles/popover.css';
import '../shared/styles/design-system.css';
import './settings.css';
import { mountPage } from '../shared/runtime';
import { SettingsWindowPage } from './App';

mountPage(<SettingsWindowPage />);
