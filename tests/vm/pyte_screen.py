"""The serial stream as a person at an 80 by 25 terminal would see it.

    from pyte_screen import render
    screen = render(raw_bytes)
    screen.row(1)            # the text of row 1, trailing blanks removed
    screen.background(3, 5)  # "red", "blue", "default", ...
    screen.red_rows()        # rows with a cell on a red background
    screen.cursor            # (row, column)

pyte comes from the Debian package python3-pyte; when the interpreter in
use is not the system's, its package folder is searched as well.
"""
import sys

try:
    import pyte
except ImportError:  # a python3 that is not the system's
    sys.path.append("/usr/lib/python3/dist-packages")
    import pyte

WIDTH, HEIGHT = 80, 25


class Screen:
    def __init__(self, width=WIDTH, height=HEIGHT):
        self._screen = pyte.Screen(width, height)
        self._stream = pyte.ByteStream(self._screen)

    def feed(self, raw: bytes):
        self._stream.feed(bytes(raw))
        return self

    def row(self, r: int) -> str:
        return self._screen.display[r].rstrip()

    def rows(self):
        return [self.row(r) for r in range(self._screen.lines)]

    def cell(self, r: int, c: int):
        return self._screen.buffer[r][c]

    def background(self, r: int, c: int) -> str:
        return self.cell(r, c).bg

    def foreground(self, r: int, c: int) -> str:
        return self.cell(r, c).fg

    def bold(self, r: int, c: int) -> bool:
        return self.cell(r, c).bold

    def red_rows(self):
        return [r for r in range(self._screen.lines)
                if any(self._screen.buffer[r][c].bg == "red" for c in range(self._screen.columns))]

    @property
    def cursor(self):
        return (self._screen.cursor.y, self._screen.cursor.x)

    def text(self) -> str:
        return "\n".join(self.rows()).rstrip("\n")


def render(raw: bytes, width=WIDTH, height=HEIGHT) -> Screen:
    return Screen(width, height).feed(raw)
