// Native functions of the desktop program for the page: each method is one
// synchronous request to the local server's bridge.
(function () {
  document.documentElement.classList.add('win');

  function call(name, args) {
    var x = new XMLHttpRequest();
    try {
      x.open('POST', '/bridge/' + name, false);
      x.setRequestHeader('Content-Type', 'application/json');
      x.send(JSON.stringify(args || []));
    } catch (e) {
      return '';
    }
    return x.status === 200 ? x.responseText : '';
  }

  window.Vpn = {
    hwid: function () { return call('hwid'); },
    model: function () { return call('model'); },
    osVersion: function () { return call('osVersion'); },
    version: function () { return call('version'); },
    // "home" from the home screen's once-a-second read (see the program's traffic checks).
    state: function (from) { return call('state', from ? [String(from)] : []) || '{"state":"OFF"}'; },
    connect: function (servers, selected, label) { call('connect', [servers, selected, label]); },
    connectEx: function (servers, selected, label, routing) { call('connectEx', [servers, selected, label, routing]); },
    disconnect: function () { call('disconnect'); },
    openUrl: function (u) { call('openUrl', [u]); },
    paste: function () { return call('paste'); },
    copy: function (t) { call('copy', [t]); },
    // Start at log-in: no argument reads "1" or "0" from the system; "1" or "0"
    // switches it and answers the new value, or an error text.
    autostart: function (v) { return call('autostart', v === undefined ? [] : [String(v)]); },
    // "1" for the first page load in this run of the program, "0" after.
    firstLoad: function () { return call('firstLoad'); },
    // The program's data folder when it cannot be written there; "" when it can.
    unwritableFolder: function () { return call('unwritableFolder'); }
  };
})();
