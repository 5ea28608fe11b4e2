"""Serves the WSGI application `app` of a project's app.py on 127.0.0.1.

Usage: tamso_wsgi.py <project folder> <port>

Uses waitress when it is installed, else a threaded server of the standard library. Errors,
tracebacks included, go to standard error, which the application keeps as the run-time log.
"""

import os
import sys
import traceback


def load_app(folder):
    sys.path.insert(0, folder)
    os.chdir(folder)
    import app as module  # the project's app.py

    application = getattr(module, "app", None)
    if application is None:
        raise SystemExit(f"app.py in {folder} defines no 'app'")
    return application


def with_forwarded_scheme(application):
    """Gives the app the scheme the client used, so its own links keep https over TLS.

    The proxy in front always sets X-Forwarded-Proto itself; a client cannot claim it."""

    def scheme_aware(environ, start_response):
        if environ.get("HTTP_X_FORWARDED_PROTO") == "https":
            environ["wsgi.url_scheme"] = "https"
        return application(environ, start_response)

    return scheme_aware


def serve_with_standard_library(application, port):
    from socketserver import ThreadingMixIn
    from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

    class ThreadingWSGIServer(ThreadingMixIn, WSGIServer):
        daemon_threads = True

    class QuietHandler(WSGIRequestHandler):
        def log_message(self, format, *args):
            sys.stderr.write("%s - %s\n" % (self.address_string(), format % args))

    server = make_server("127.0.0.1", port, application, ThreadingWSGIServer, QuietHandler)
    print(f"serving on http://127.0.0.1:{port}/", flush=True)
    server.serve_forever()


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: tamso_wsgi.py <project folder> <port>")
    folder, port = sys.argv[1], int(sys.argv[2])
    try:
        application = with_forwarded_scheme(load_app(folder))
    except BaseException:
        traceback.print_exc()
        sys.exit(1)
    try:
        import waitress
    except ImportError:
        serve_with_standard_library(application, port)
        return
    print(f"serving on http://127.0.0.1:{port}/ with waitress", flush=True)
    waitress.serve(application, host="127.0.0.1", port=port, expose_tracebacks=True)


if __name__ == "__main__":
    main()
