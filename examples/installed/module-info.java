// SPDX-License-Identifier: Apache-2.0
module hello {
  requires com.zor.kiv.sm.util.process;
}
