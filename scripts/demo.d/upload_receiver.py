#!/usr/bin/env python3
"""A log collection endpoint for the demo, on loopback.

    upload_receiver.py PORT

Takes multipart/form-data POSTs (the fields req_id and file), answers 200 and prints one line per
upload (path, req_id, file name, size), then the entries of a gzip-compressed tar file, one line each.
"""
import io
import sys
import tarfile
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(sys.argv[1])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        head = b"Content-Type: " + self.headers.get("Content-Type", "").encode() + b"\r\n\r\n"
        form = BytesParser(policy=HTTP).parsebytes(head + body)
        fields, name, content = {}, "", b""
        for part in form.iter_parts():
            if part.get_filename() is not None:
                name, content = part.get_filename(), part.get_payload(decode=True)
            else:
                fields[part.get_param("name", header="content-disposition")] = part.get_content().strip()
        print(f"POST {self.path} req_id={fields.get('req_id', '')} file={name} bytes={len(content)}", flush=True)
        if name.endswith(".tar.gz"):
            with tarfile.open(fileobj=io.BytesIO(content), mode="r:gz") as archive:
                for entry in archive.getmembers():
                    print(f"  entry {entry.name} ({entry.size} bytes, mode {entry.mode:o})", flush=True)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
