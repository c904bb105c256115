"""The process-wide limit on the host's worker threads (being written)."""

__all__ = ["get_num_threads", "set_num_threads", "thread_limit"]
