"""What the plotting scripts share: a PNG written whole or not at all."""
import os


def save_atomically(fig, out, dpi=120):
    """Writes fig as a PNG to a temporary file beside out, then renames it
    over out, so out is never left truncated."""
    tmp = "%s.tmp-%d" % (out, os.getpid())
    try:
        fig.savefig(tmp, dpi=dpi, format="png")
        os.replace(tmp, out)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)
