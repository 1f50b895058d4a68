// A small page of the program's own that exercises the command bridge until the web interface
// replaces it.
const orv = window.__ORV__;
const answer = document.getElementById('answer');
const events = document.getElementById('events');

function show(kind, value) {
  answer.textContent = `${kind}: ${JSON.stringify(value)}`;
}

document.getElementById('call').addEventListener('submit', async (e) => {
  e.preventDefault();
  const cmd = document.getElementById('cmd').value;
  let args;
  try {
    args = JSON.parse(document.getElementById('args').value || '{}');
  } catch (err) {
    show('bad arguments', String(err));
    return;
  }
  try {
    show('ok', await orv.invoke(cmd, args));
  } catch (err) {
    show('error', err);
  }
});

document.getElementById('hide').addEventListener('click', () => orv.invoke('minimize_to_tray'));
document.getElementById('quit').addEventListener('click', () => orv.invoke('quit_application'));

for (const name of ['headless-wake', 'global-hotkey', 'log://log']) {
  orv.listen(name, (payload) => {
    const li = document.createElement('li');
    li.textContent = `${new Date().toISOString()} ${name} ${JSON.stringify(payload)}`;
    events.prepend(li);
  });
}
