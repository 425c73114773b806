// Stand-in page used until the real pages are built: shows which page this is and
// whether the bridge is present.
const root = document.getElementById("root");
const bridge = window.__TALLOWMERE__;
root.textContent = `${document.body.dataset.page}: ${bridge ? `${bridge.app.name} ${bridge.app.version}` : "no bridge"}`;
document.body.dataset.ready = "true";
