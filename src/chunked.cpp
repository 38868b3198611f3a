// chunked module.
