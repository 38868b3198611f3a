// http module.
