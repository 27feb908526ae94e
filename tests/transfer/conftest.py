import pytest

from fixtures.upload_peers import FtpServer, Receiver, LoopbackCa, Tinyproxy  # noqa: F401


@pytest.fixture
def receiver():
    """An HTTP receiver on loopback that records every request."""
    r = Receiver()
    yield r
    r.close()
