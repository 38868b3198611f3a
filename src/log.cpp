// log module.
