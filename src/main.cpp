// Composition root of gpu-quorvel-worker.
int main() { return 0; }
