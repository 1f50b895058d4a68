// The phone page: it lives on the vendor's mobile host and drives this computer through the
// remote-control service. Its screens arrive with phone pairing; until then it says what it is.
const root = document.getElementById('remote-root');
if (root) root.textContent = 'Orvanta Remote — pair this phone from the desktop app (Settings → Phone pairing).';
