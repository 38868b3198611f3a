// dns module.
