// Settings: the signed-in user's display name.
import { consoleApi } from '../shared/api.js';
import { attempt, status } from './common.js';
import { t } from '../shared/i18n.js';

const form = document.getElementById('settings');
const input = document.getElementById('display_name');
const message = document.getElementById('display_name-msg');

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  message.textContent = '';
  const name = input.value.trim();
  if (!name) {
    message.textContent = t('settings.empty');
    input.focus();
    return;
  }
  const button = form.querySelector('button');
  button.disabled = true;
  const ok = await attempt(() => consoleApi.updateSettings(name), (m) => { message.textContent = m; });
  button.disabled = false;
  if (ok !== undefined) status(t('settings.saved'), 'ok');
});
