// conf module.
