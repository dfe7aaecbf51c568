from typing import Any, Callable, Sequence, final

from typing_extensions import Self

MAGIC: int

_Progress = Callable[[int, int], Any] | None
_Sink = tuple[int, str] | None
_BlobSource = bytes | bytearray | memoryview | tuple[int, str]

def scan(
    fd: int,
    name: str,
    sinks: Sequence[_Sink] | None = ...,
    progress: _Progress = ...,
    config_limit: int | None = ...,
) -> dict[str, Any] | None:
    """The layout of the container read from fd's offset: version, header_size,
    file_size, blobs (name, offset, size, present), config (bytes, or None
    when it is cut short or declared larger than config_limit), damage (text
    or None); None when it is not a model container."""
    ...

def pack(fd: int, name: str, version: int, blobs: Sequence[_BlobSource], progress: _Progress = ...) -> int:
    """Writes a container to fd, each (fd, name) blob read from its offset
    to its end, and left there; when fd cannot seek, a blob of unknown
    length is a ValueError, and so are a version outside 0 to 2**64-1 and
    blobs that are not the version's (2 and above carry the two
    custom-operator blobs, the others none). Returns the number of bytes
    written."""
    ...

def read(fd: int, name: str, most: int | None = ...) -> bytes:
    """The content of fd from its offset to its end, or its first most bytes."""
    ...

def copy(in_fd: int, out_fd: int, in_name: str, out_name: str, progress: _Progress = ...) -> int:
    """Copies in_fd from its offset to its end into out_fd."""
    ...

@final
class Output:
    """A new file in the directory dirfd that takes final_name only at commit().
    named: the user gave this name, so a device, FIFO or link of the user or of
    root found there is written through (a device or FIFO in place)."""

    def __new__(cls, dirfd: int, final_name: str, name: str, named: bool = False) -> Self: ...
    @property
    def fd(self) -> int: ...
    def discard(self) -> None: ...

def commit(outputs: Sequence[Output], dir_name: str) -> int | None:
    """Gives every output its final name, after syncing all of them; the
    number of a signal held from the first rename on and taken, or None.
    After it, SIGINT, SIGTERM and SIGHUP stay blocked for the caller."""
    ...
