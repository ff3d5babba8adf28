"""The case format of the reference programs here: one case a line, its
fields split on white space, byte fields in hex with "-" for none; one
answer line per case."""


def field(s):
    """The bytes of a byte field."""
    return b"" if s == "-" else bytes.fromhex(s)


def answer(b):
    """Prints bytes as an answer line."""
    print(b.hex() if b else "-")


def case_lines(f):
    """The fields of each line of f that is not blank."""
    for line in f:
        fields = line.split()
        if fields:
            yield fields
