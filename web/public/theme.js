// Applies the chosen colour theme before the first paint: the page's own
// script comes later (lib/theme.ts, which keeps it from then on), and
// until it runs a light choice must not show dark.
(function () {
  var t = 'system';
  try {
    t = localStorage.getItem('kiln-theme') || 'system';
  } catch (e) {
    /* no storage: follow the system */
  }
  if (t !== 'light' && t !== 'dark') t = window.matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
  document.documentElement.setAttribute('data-theme', t);
  var meta = document.querySelector('meta[name="theme-color"]');
  if (meta) meta.setAttribute('content', t === 'dark' ? '#14171c' : '#f6f7f9');
})();
