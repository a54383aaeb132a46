/* simulated device library: being written */
