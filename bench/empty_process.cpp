// An empty process, linked statically as the program is: the spawn-to-exit
// floor of any run (bench_whole_floor).
int main() { return 0; }
