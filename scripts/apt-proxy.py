#!/usr/bin/env python3
"""A forwarding HTTP proxy for apt, for a private network namespace whose only
way out is this proxy: it passes plain GET and HEAD requests on to the hosts
named on the command line (Debian's registry) and refuses every other.

    apt-proxy.py ADDRESS PORT HOST...
"""
import http.client
import http.server
import socketserver
import sys
import urllib.parse

# Hop-by-hop fields are the proxy's own; everything else passes unchanged.
HOP_FIELDS = {"connection", "keep-alive", "proxy-connection", "proxy-authorization",
              "te", "trailer", "transfer-encoding", "upgrade"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    allowed = frozenset()

    def log_message(self, *args):
        pass

    def forward(self):
        target = urllib.parse.urlsplit(self.path)
        if target.scheme != "http" or target.hostname not in self.allowed:
            self.send_error(403, "only Debian's registry")
            return
        path = target.path or "/"
        if target.query:
            path += "?" + target.query
        fields = {k: v for k, v in self.headers.items() if k.lower() not in HOP_FIELDS}
        upstream = http.client.HTTPConnection(target.hostname, target.port or 80, timeout=120)
        try:
            upstream.request(self.command, path, headers=fields)
            answer = upstream.getresponse()
            self.send_response(answer.status, answer.reason)
            length = answer.getheader("Content-Length")
            for k, v in answer.getheaders():
                if k.lower() not in HOP_FIELDS:
                    self.send_header(k, v)
            if length is None and self.command != "HEAD":
                self.close_connection = True
            self.end_headers()
            if self.command != "HEAD":
                while chunk := answer.read(1 << 16):
                    self.wfile.write(chunk)
        except OSError as error:
            self.send_error(502, str(error))
        finally:
            upstream.close()

    do_GET = forward
    do_HEAD = forward


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    address, port, *hosts = sys.argv[1:]
    Handler.allowed = frozenset(hosts)
    Server((address, int(port)), Handler).serve_forever()


if __name__ == "__main__":
    main()
