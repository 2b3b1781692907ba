# sandbox.sh --setup: the terminals of the sandbox's own (a devpts instance
# of its own), for the daemon's shells under a terminal.
mkdir -p "$ROOT/dev/pts"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$ROOT/dev/pts"
ln -sf pts/ptmx "$ROOT/dev/ptmx"
