// Placeholder overlay script: the HUD page replaces this file.
import './overlay.css';
import { listen } from './event.js';

listen('hud', () => {}).catch(() => {});
