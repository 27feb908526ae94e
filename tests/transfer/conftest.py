from fixtures.upload_peers import FtpServer, Receiver, LoopbackCa, Tinyproxy  # noqa: F401
