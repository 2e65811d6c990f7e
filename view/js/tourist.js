// Front page: the three preview lists of published exhibitions.
(function () {
  function card(e) {
    var li = document.createElement('li');
    var a = document.createElement('a');
    a.href = '/exhibition?id=' + encodeURIComponent(e.id);
    var img = document.createElement('img');
    img.alt = '';
    if (e.cover) img.src = e.cover;
    var text = document.createElement('div');
    text.className = 'text';
    var title = document.createElement('div');
    title.textContent = e.title;
    var subtitle = document.createElement('div');
    subtitle.className = 'subtitle';
    subtitle.textContent = e.subtitle;
    text.appendChild(title);
    text.appendChild(subtitle);
    a.appendChild(img);
    a.appendChild(text);
    li.appendChild(a);
    return li;
  }
  fetch('/exhibitions').then(function (r) { return r.json(); }).then(function (data) {
    ['all', 'fine_works', 'masters'].forEach(function (key) {
      var list = document.getElementById(key);
      (data[key] || []).forEach(function (e) { list.appendChild(card(e)); });
    });
  }).catch(function () {});
})();
