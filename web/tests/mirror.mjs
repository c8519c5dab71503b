// A stand-in for the distributions' image servers on loopback: every GET
// answers 4 MiB of zeros, a disk the firmware boots to its own shell. Point
// the daemon at it with KILN_IMAGE_MIRROR=http://127.0.0.1:<port>.
//
//   node tests/mirror.mjs [port]        (prints the port it listens on)
import http from 'node:http';

const image = Buffer.alloc(4 << 20);

export function startMirror(port = 0) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': image.length });
      res.end(req.method === 'HEAD' ? undefined : image);
    });
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const server = await startMirror(Number(process.argv[2] ?? 0));
  console.log(server.address().port);
}
