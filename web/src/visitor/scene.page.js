// A scene page: one room of an exhibition in 3-D, with its header, room switcher, exhibit panel
// and the same room as an accessible catalogue.
import * as api from '../shared/api.js';
import { createScene, webglAvailable } from '../shared/scene/index.js';
