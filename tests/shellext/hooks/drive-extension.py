# Loads an installed file-manager extension the way Nautilus or Thunar does (the real typelibs,
# the provider class asked for the menu of a selection) and prints the menu it gives, one line
# per item: depth, a tab, the label ("+" in front of a submenu's label, "-" in front of one that
# cannot be chosen). With --activate LABEL the item of that label is then activated, as a click
# on it does. With --dnd FOLDER the Thunar extension is asked for its right-drag menu the way
# thunarx-python 0.5.2 asks: with the window and the drop folder, not the dragged files.
#
# Usage: drive-extension.py nautilus|thunar EXTENSION [--activate LABEL] [--dnd FOLDER] -- URI...
# A URI without a scheme is a local path.
import importlib.util
import sys

import gi

manager, extension = sys.argv[1], sys.argv[2]
args = sys.argv[3:]
activate = dnd = None
while args and args[0] != "--":
    if args[0] == "--activate":
        activate, args = args[1], args[2:]
    elif args[0] == "--dnd":
        dnd, args = args[1], args[2:]
    else:
        sys.exit("bad argument " + args[0])
uris = args[1:]
# Gdk, loaded with Thunarx, reads the command line and refuses names that are not UTF-8.
sys.argv = sys.argv[:1]

if manager == "nautilus":
    gi.require_version("Nautilus", "4.0")
    from gi.repository import Nautilus as FileManager
else:
    gi.require_version("Thunarx", "3.0")
    from gi.repository import Thunarx as FileManager
from gi.repository import Gio, GObject  # noqa: E402


class Info(GObject.GObject, FileManager.FileInfo):
    """A selected item as the file manager hands it over."""

    def __init__(self, uri):
        super().__init__()
        self.file = Gio.File.new_for_uri(uri) if ":" in uri.split("/")[0] else Gio.File.new_for_path(uri)

    def do_get_location(self):
        return self.file

    def do_get_uri_scheme(self):
        return self.file.get_uri_scheme()

    def do_get_uri(self):
        return self.file.get_uri()


spec = importlib.util.spec_from_file_location("kvzip_shellext", extension)
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
providers = [c for c in vars(module).values()
             if isinstance(c, type) and issubclass(c, FileManager.MenuProvider) and c is not FileManager.MenuProvider]
assert len(providers) == 1, providers
provider = providers[0]()
files = [Info(u) for u in uris]
if manager == "nautilus":
    items = provider.get_file_items(files)
elif dnd is not None:
    ask = getattr(provider, "get_dnd_menu_items", None)
    items = ask(None, Info(dnd)) if ask else []
else:
    items = provider.get_file_menu_items(None, files)

found = []


def walk(items, depth):
    for item in items:
        submenu = item.props.menu
        mark = "+" if submenu else "" if item.props.sensitive else "-"
        print("%d\t%s%s" % (depth, mark, item.props.label))
        if item.props.label == activate:
            found.append(item)
        if submenu:
            walk(submenu.get_items(), depth + 1)


walk(items, 0)
sys.stdout.flush()
if activate is not None:
    if len(found) != 1:
        sys.exit("no single item %r" % activate)
    found[0].activate()
