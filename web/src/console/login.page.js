// Sign-in: the address receives a six-digit code by mail; the code signs in. Every answer of
// the routes is shown where it belongs: address problems under the address, code problems
// under the code.
import { consoleApi } from '../shared/api.js';
import { rememberEmail } from './common.js';

const form = document.getElementById('login');
const email = document.getElementById('email');
const code = document.getElementById('code');
const send = document.getElementById('send');
const submit = document.getElementById('submit');
const message = document.getElementById('message');
const emailMsg = document.getElementById('email-msg');
const codeMsg = document.getElementById('code-msg');

const RESEND_SECONDS = 60;
let timer = null;

function say(el, text, kind = 'error') {
  el.textContent = text;
  el.dataset.kind = kind;
}

if (new URLSearchParams(location.search).has('expired')) say(message, '登录已过期，请重新登录', 'info');

function countdown() {
  let left = RESEND_SECONDS;
  send.disabled = true;
  const tick = () => {
    send.textContent = `${left} 秒后可重发`;
    if (left-- <= 0) {
      clearInterval(timer);
      send.textContent = '重新发送';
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
  send.textContent = '发送中…';
  try {
    await consoleApi.sendCode(email.value.trim());
    say(message, `验证码已发送到 ${email.value.trim()}，5 分钟内有效`, 'ok');
    countdown();
    code.focus();
  } catch (err) {
    if (err.expired) return location.assign('/manage/dashboard');
    say(err.status === 404 ? emailMsg : message, err.message);
    send.disabled = false;
    send.textContent = '获取验证码';
  }
});

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  say(codeMsg, '');
  say(emailMsg, '');
  say(message, '');
  if (!email.reportValidity()) return;
  if (!/^\d{6}$/.test(code.value.trim())) {
    say(codeMsg, '请输入邮件中的 6 位数字验证码');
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
