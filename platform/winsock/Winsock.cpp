// Placeholder until the sockets layer lands.
