// Sign-in: ask for a code by mail, then sign in with it.
(function () {
  var email = document.getElementById('email');
  var code = document.getElementById('code');
  var send = document.getElementById('send');
  var message = document.getElementById('message');

  function post(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body),
      credentials: 'same-origin'
    }).then(function (r) {
      return r.text().then(function (text) {
        var data = {};
        try { data = text ? JSON.parse(text) : {}; } catch (e) {}
        return {ok: r.ok, data: data};
      });
    });
  }

  function say(text) { message.textContent = text; }

  send.addEventListener('click', function () {
    if (!email.reportValidity()) return;
    send.disabled = true;
    post('/user/get_verification_code', {email: email.value.trim()}).then(function (res) {
      if (res.ok) {
        say('验证码已发送，请查收邮件（5分钟内有效）');
        var left = 60;
        var timer = setInterval(function () {
          send.textContent = left + '秒后重新获取';
          if (--left < 0) { clearInterval(timer); send.textContent = '获取验证码'; send.disabled = false; }
        }, 1000);
      } else {
        say(res.data.error || '获取验证码失败!');
        send.disabled = false;
      }
    }).catch(function () { say('网络错误'); send.disabled = false; });
  });

  document.getElementById('login').addEventListener('submit', function (event) {
    event.preventDefault();
    post('/user/login', {email: email.value.trim(), code: code.value.trim()}).then(function (res) {
      if (res.ok) { window.location.href = '/manage/dashboard'; } else { say(res.data.error || '登陆失败!'); }
    }).catch(function () { say('网络错误'); });
  });
})();
