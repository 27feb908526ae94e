"""A page of another origin (http://localhost:8000) that calls the service
over HTTPS with fetch, as a portal's page would, and reports what it read:
  page.py OUTPUT_FILE  (serves until the report came, at most 120 s)"""
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = b"""<!doctype html><html><body><script>
fetch('https://127.0.0.1:14407/echo', {method: 'POST', body: 'value=trusted'})
  .then(r => r.text(), e => 'error: ' + e.name + ': ' + e.message)
  .then(text => fetch('/result', {method: 'POST', body: text}));
</script></body></html>"""

arrived = threading.Event()


class Page(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with open(sys.argv[1], "wb") as out:
            out.write(body)
        self.send_response(204)
        self.end_headers()
        arrived.set()

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 8000), Page)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.exit(0 if arrived.wait(120) else 1)
