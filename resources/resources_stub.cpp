// placeholder until the bundles land
