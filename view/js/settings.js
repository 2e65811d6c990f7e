// Settings: change one's display name.
document.getElementById('settings').addEventListener('submit', function (event) {
  event.preventDefault();
  var message = document.getElementById('message');
  fetch('/settings/update', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    credentials: 'same-origin',
    body: JSON.stringify({display_name: document.getElementById('display_name').value})
  }).then(function (r) {
    return r.json().then(function (data) { message.textContent = r.ok ? '已保存' : (data.error || '更新用户信息失败!'); });
  }).catch(function () { message.textContent = '网络错误'; });
});
