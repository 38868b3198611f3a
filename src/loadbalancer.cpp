// loadbalancer module.
