namespace pontra::rt {}
