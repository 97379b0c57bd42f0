int main() { return 1; }  // placeholder until the simulator lands
