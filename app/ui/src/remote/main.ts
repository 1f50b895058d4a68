// The phone page "/remote.html": served by the vendor's web server beside "/api/remote/*".
import { mountPhonePage } from './phone/page';
import './phone/phone.css';

const root = document.getElementById('remote-root');
if (root) mountPhonePage(root);
