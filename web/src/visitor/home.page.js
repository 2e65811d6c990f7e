// Home page: the three preview lists and their paged "more" views.
import * as api from '../shared/api.js';
