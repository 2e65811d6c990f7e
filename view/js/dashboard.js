// The dashboard frame: menu entries load their page into the frame; sign-out clears the session.
function manageExhibitions() { document.getElementById('content').src = '/manage/manage_exhibitions?valid=1&index=1'; }
function manageUsers() { document.getElementById('content').src = '/manage/manage_users?valid=1&index=1'; }
function settings() { document.getElementById('content').src = '/manage/settings?valid=1&index=2'; }
function logout() {
  fetch('/user/logout', {method: 'POST', credentials: 'same-origin'}).finally(function () {
    window.location.href = '/user/login';
  });
}
