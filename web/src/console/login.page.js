// Sign-in: the address receives a six-digit code by mail; the code signs in. Every answer of
// the routes is shown where it belongs: address problems under the address, code problems
// under the code.
import { consoleApi } from '../shared/api.js';
import { rememberEmail } from './common.js';
import { languageSwitch, t } from '../shared/i18n.js';

const form = document.getElementById('login');
const email = document.getElementById('email');
const code = document.getElementById('code');
const send = document.getElementById('send');
const submit = document.getElementById('submit');
const message = document.getElementById('message');
const emailMsg = document.getElementById('email-msg');
const codeMsg = document.getElementById('code-msg');
form.append(languageSwitch());
document.title = t('login.pageTitle');

const RESEND_SECONDS = 60;
let timer = null;

function say(el, text, kind = 'error') {
  el.textContent = text;
  el.dataset.kind = kind;
}

if (new URLSearchParams(location.search).has('expired')) say(message, t('api.expired'), 'info');

function countdown() {
  let left = RESEND_SECONDS;
  send.disabled = true;
  const tick = () => {
    send.textContent = t('login.resendIn', { left });
    if (left-- <= 0) {
      clearInterval(timer);
      send.textContent = t('login.resend');
      send.disabled = false;
    }
  };
  tick();
  timer = setInterval(tick, 1000);
}

send.addEventListener('click', async () => {
  say(emailMsg, '');
  say(message, '');
  if (!email.reportValidity()) return;
  send.disabled = true;
  send.textContent = t('login.sending');
  try {
    await consoleApi.sendCode(email.value.trim());
    say(message, t('login.sent', { email: email.value.trim() }), 'ok');
    countdown();
    code.focus();
  } catch (err) {
    if (err.expired) return location.assign('/manage/dashboard');
    say(err.status === 404 ? emailMsg : message, err.message);
    send.disabled = false;
    send.textContent = t('login.getCode');
  }
});

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  say(codeMsg, '');
  say(emailMsg, '');
  say(message, '');
  if (!email.reportValidity()) return;
  if (!/^\d{6}$/.test(code.value.trim())) {
    say(codeMsg, t('login.codeBad'));
    code.focus();
    return;
  }
  submit.disabled = true;
  try {
    await consoleApi.login(email.value.trim(), code.value.trim());
    rememberEmail(email.value.trim());
    location.assign('/manage/dashboard');
  } catch (err) {
    // A browser that is already signed in is sent on by the route itself.
    if (err.expired) return location.assign('/manage/dashboard');
    if (err.status === 404) say(emailMsg, err.message);
    else say(codeMsg, err.message);
    submit.disabled = false;
  }
});
