module hello {
  requires com.zor.kiv.sm.util.process;
}
