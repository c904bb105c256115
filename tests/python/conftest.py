"""Fixtures that several test files share."""

import signal

import pytest


@pytest.fixture
def default_sigint():
    """Python's own SIGINT handler, whatever the test run inherited: a shell that starts a job
    in the background leaves SIGINT ignored, and calls then rightly run on."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)
