// sockets module.
