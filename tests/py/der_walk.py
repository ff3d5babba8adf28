"""A small DER walker and pyasn1's explicit context tag, shared by the
checkers here: they read what the TA wrote with these, never with the TA's
own code."""


def tlv(b, pos):
    """(tag byte, content start, content end) of the DER element at pos."""
    tag = b[pos]
    n = b[pos + 1]
    pos += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(b[pos:pos + k], "big")
        pos += k
    return tag, pos, pos + n


def children(b, start, end):
    """[(tag byte, content start, content end)] of the elements in
    b[start:end]."""
    out = []
    while start < end:
        t, s, e = tlv(b, start)
        out.append((t, s, e))
        start = e
    return out


def explicit(n, t):
    """The pyasn1 type t under the explicit context tag [n]."""
    from pyasn1.type import tag

    return t.subtype(explicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatConstructed, n))
