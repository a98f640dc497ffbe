#!/usr/bin/python3
# An FTP server for the report delivery tests: one user whose home is <root>.
# usage: ftp_server.py <port> <root> <user> <password> [cert key]
# With a certificate the server speaks FTPS (AUTH TLS) and requires TLS on
# both the control and the data connection; without one it is plain FTP.
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.servers import FTPServer

port, root, user, password = sys.argv[1:5]
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
if len(sys.argv) > 6:
    from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler as Handler

    class DataHandler(TLS_DTPHandler):
        # libcurl starts a data connection's TLS handshake as soon as it has
        # connected, before it sends the transfer command; pyftpdlib takes a
        # data connection that is readable that early for a closed one.
        def readable(self):
            return self._ssl_accepting or super().readable()

    Handler.dtp_handler = DataHandler
    Handler.certfile = sys.argv[5]
    Handler.keyfile = sys.argv[6]
    Handler.tls_control_required = True
    Handler.tls_data_required = True
else:
    from pyftpdlib.handlers import FTPHandler as Handler
Handler.authorizer = authorizer
Handler.passive_ports = None
server = FTPServer(("127.0.0.1", int(port)), Handler)
server.serve_forever()
