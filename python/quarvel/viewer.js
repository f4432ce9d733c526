// Quarvel's mesh viewer: draws the meshes of the page's JSON data with WebGL
// (2 where there is one, 1 otherwise). It is inlined into each page by
// viewer.py, so it must never contain a closing script tag or a comment
// opener of HTML; it loads nothing and talks to nothing.
(function () {
  "use strict";

  var root = document.documentElement;
  var note = window.quarvelNote || function () {};
  var data = JSON.parse(document.getElementById("qv-data").textContent);
  var canvas = document.getElementById("qv-canvas");
  var message = document.getElementById("qv-message");

  function say(text, state) {
    message.textContent = text;
    message.hidden = false;
    root.setAttribute("data-qv-state", state);
  }

  if (!data.frame) {
    return; // viewer.py wrote why there is nothing to show
  }

  // ------------------------------------------------------------ mesh data

  var littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

  // The arrays arrive as base64 of little-endian 4-byte values.
  function words(b64) {
    var text = atob(b64), bytes = new Uint8Array(text.length), i;
    for (i = 0; i < text.length; i++) {
      bytes[i] = text.charCodeAt(i);
    }
    if (!littleEndian) {
      for (i = 0; i < bytes.length; i += 4) {
        var a = bytes[i], b = bytes[i + 1];
        bytes[i] = bytes[i + 3]; bytes[i + 1] = bytes[i + 2];
        bytes[i + 2] = b; bytes[i + 3] = a;
      }
    }
    return bytes.buffer;
  }

  var meshes = data.meshes.map(function (m) {
    return {
      name: m.name,
      color: m.color,
      vertexCount: m.vertexCount,
      positions: new Float32Array(words(m.positions)),
      normals: new Float32Array(words(m.normals)),
      triangles: new Uint32Array(words(m.triangles)),
      edges: new Uint32Array(words(m.edges)),
      // vertex colours, texture coordinates and runs of triangles of one
      // material (base colour, texture), where the mesh has them
      colors: m.colors ? new Float32Array(words(m.colors)) : null,
      uvs: m.uvs ? new Float32Array(words(m.uvs)) : null,
      groups: m.groups || null
    };
  }).filter(function (m) { return m.triangles.length > 0 || m.edges.length > 0; });

  // ------------------------------------------------------------ small matrix kit
  // Column-major 4x4 matrices in Float32Array, as WebGL takes them.

  function perspective(fovy, aspect, near, far) {
    var f = 1 / Math.tan(fovy / 2), nf = 1 / (near - far), m = new Float32Array(16);
    m[0] = f / aspect; m[5] = f;
    m[10] = (far + near) * nf; m[11] = -1;
    m[14] = 2 * far * near * nf;
    return m;
  }

  function sub(a, b) { return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]; }
  function cross(a, b) {
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
  }
  function dot(a, b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
  function unit(a) { var l = Math.sqrt(dot(a, a)) || 1; return [a[0] / l, a[1] / l, a[2] / l]; }

  // A rigid view matrix: its upper 3x3 also turns normals into view space.
  function lookAt(eye, target, up) {
    var z = unit(sub(eye, target)), x = unit(cross(up, z)), y = cross(z, x);
    var m = new Float32Array(16);
    m[0] = x[0]; m[4] = x[1]; m[8] = x[2]; m[12] = -dot(x, eye);
    m[1] = y[0]; m[5] = y[1]; m[9] = y[2]; m[13] = -dot(y, eye);
    m[2] = z[0]; m[6] = z[1]; m[10] = z[2]; m[14] = -dot(z, eye);
    m[15] = 1;
    return m;
  }

  function upper3(m) {
    return new Float32Array([m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]]);
  }

  // ------------------------------------------------------------ camera

  var FOV = 40 * Math.PI / 180;
  var centre = data.frame.centre, radius = data.frame.radius;
  var camera = {};

  function reset() {
    camera.target = centre.slice();
    camera.yaw = 0.6;     // a three-quarter view from the front right ...
    camera.pitch = 0.42;  // ... and a little above
    camera.zoom = 1;      // times the distance that fits the framing sphere in the window
  }
  reset();

  function cssSize() {
    return [Math.max(canvas.clientWidth, 1), Math.max(canvas.clientHeight, 1)];
  }

  // Kept relative to the fitting distance so that a resized window still
  // frames the meshes the same way.
  function distance() {
    var size = cssSize(), half = FOV / 2;
    var halfX = Math.atan(Math.tan(half) * size[0] / size[1]);
    return radius / Math.sin(Math.min(half, halfX)) * 1.3 * camera.zoom;
  }

  function eyeAt(d) {
    var cp = Math.cos(camera.pitch), t = camera.target;
    return [t[0] + d * cp * Math.sin(camera.yaw), t[1] + d * Math.sin(camera.pitch),
            t[2] + d * cp * Math.cos(camera.yaw)];
  }

  // ------------------------------------------------------------ WebGL

  var VERTEX_SHADER = [
    "attribute vec3 aPosition;",
    "attribute vec3 aNormal;",
    "attribute vec3 aColor;",
    "attribute vec2 aUv;",
    "varying vec2 vUv;",
    "uniform mat4 uView;",
    "uniform mat4 uProjection;",
    "uniform mat3 uNormalView;",
    "uniform float uPull;",
    "varying vec3 vNormal;",
    "varying vec3 vModelNormal;",
    "varying vec3 vViewPosition;",
    "varying vec3 vColor;",
    "void main() {",
    "  vec4 p = uView * vec4(aPosition, 1.0);",
    "  p.xyz *= 1.0 - uPull;",
    "  vViewPosition = p.xyz;",
    "  vNormal = uNormalView * aNormal;",
    "  vModelNormal = aNormal;",
    "  vColor = aColor;",
    "  vUv = aUv;",
    "  gl_Position = uProjection * p;",
    "}"
  ].join("\n");

  // Mode 0: lit mesh or material colour, times the vertex colours (white
  // for a mesh without) and the base colour texture where there is one;
  // 1: the model-space normal as a colour; 2: flat colour (lines). Lighting
  // is two-sided: the normal is turned to face the viewer, so back faces and
  // meshes wound either way are lit alike.
  var FRAGMENT_SHADER = [
    "#ifdef GL_FRAGMENT_PRECISION_HIGH",
    "precision highp float;",
    "#else",
    "precision mediump float;",
    "#endif",
    "uniform vec3 uColor;",
    "uniform int uMode;",
    "uniform sampler2D uTexture;",
    "uniform bool uTextured;",
    "varying vec2 vUv;",
    "varying vec3 vNormal;",
    "varying vec3 vModelNormal;",
    "varying vec3 vViewPosition;",
    "varying vec3 vColor;",
    "void main() {",
    "  if (uMode == 2) { gl_FragColor = vec4(uColor, 1.0); return; }",
    "  if (uMode == 1) {",
    "    float m = length(vModelNormal);",
    "    vec3 c = m > 1e-6 ? vModelNormal / m * 0.5 + 0.5 : vec3(0.5);",
    "    gl_FragColor = vec4(c, 1.0);",
    "    return;",
    "  }",
    "  float l = length(vNormal);",
    "  vec3 n = l > 1e-6 ? vNormal / l : vec3(0.0, 0.0, 1.0);",
    "  if (dot(n, vViewPosition) > 0.0) n = -n;",
    "  float key = max(dot(n, normalize(vec3(-0.35, 0.45, 0.82))), 0.0);",
    "  float fill = max(dot(n, normalize(vec3(0.5, -0.35, 0.79))), 0.0);",
    "  vec3 base = uColor * vColor;",
    "  if (uTextured) base *= texture2D(uTexture, vUv).rgb;",
    "  gl_FragColor = vec4(base * (0.34 + 0.52 * key + 0.14 * fill), 1.0);",
    "}"
  ].join("\n");

  var contextOptions = { alpha: false, antialias: true, depth: true, premultipliedAlpha: false };
  var gl = canvas.getContext("webgl2", contextOptions);
  var webgl2 = !!gl;
  if (!gl) {
    gl = canvas.getContext("webgl", contextOptions) ||
         canvas.getContext("experimental-webgl", contextOptions);
  }
  if (!gl) {
    say("This browser cannot draw the meshes: WebGL is not available " +
        "(it may be turned off, or the graphics driver may be blocked).", "no-webgl");
    return;
  }

  var program = null, locations = null, drawn = [], skipped = [];

  function compile(type, source) {
    var shader = gl.createShader(type);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS) && !gl.isContextLost()) {
      throw new Error("a shader did not compile: " + gl.getShaderInfoLog(shader));
    }
    return shader;
  }

  function buffer(target, array) {
    var b = gl.createBuffer();
    gl.bindBuffer(target, b);
    gl.bufferData(target, array, gl.STATIC_DRAW);
    return b;
  }

  // Everything the GPU holds, made anew after a lost context comes back.
  function setup() {
    program = gl.createProgram();
    gl.attachShader(program, compile(gl.VERTEX_SHADER, VERTEX_SHADER));
    gl.attachShader(program, compile(gl.FRAGMENT_SHADER, FRAGMENT_SHADER));
    gl.bindAttribLocation(program, 0, "aPosition"); // attribute 0 is never left disabled
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS) && !gl.isContextLost()) {
      throw new Error("the shaders did not link: " + gl.getProgramInfoLog(program));
    }
    locations = {
      position: gl.getAttribLocation(program, "aPosition"),
      normal: gl.getAttribLocation(program, "aNormal"),
      vertexColor: gl.getAttribLocation(program, "aColor"),
      uv: gl.getAttribLocation(program, "aUv"),
      texture: gl.getUniformLocation(program, "uTexture"),
      textured: gl.getUniformLocation(program, "uTextured"),
      view: gl.getUniformLocation(program, "uView"),
      projection: gl.getUniformLocation(program, "uProjection"),
      normalView: gl.getUniformLocation(program, "uNormalView"),
      color: gl.getUniformLocation(program, "uColor"),
      mode: gl.getUniformLocation(program, "uMode"),
      pull: gl.getUniformLocation(program, "uPull")
    };
    var wide = webgl2 || !!gl.getExtension("OES_element_index_uint");
    drawn = [];
    skipped = [];
    meshes.forEach(function (m) {
      var type = gl.UNSIGNED_INT, triangles = m.triangles, edges = m.edges;
      if (!wide) {
        if (m.vertexCount > 65536) {
          skipped.push(m.name);
          return;
        }
        type = gl.UNSIGNED_SHORT;
        triangles = new Uint16Array(triangles);
        edges = new Uint16Array(edges);
      }
      drawn.push({
        mesh: m,
        type: type,
        positions: buffer(gl.ARRAY_BUFFER, m.positions),
        normals: buffer(gl.ARRAY_BUFFER, m.normals),
        colors: m.colors ? buffer(gl.ARRAY_BUFFER, m.colors) : null,
        uvs: m.uvs ? buffer(gl.ARRAY_BUFFER, m.uvs) : null,
        triangles: triangles.length ? buffer(gl.ELEMENT_ARRAY_BUFFER, triangles) : null,
        triangleCount: triangles.length,
        edges: edges.length ? buffer(gl.ELEMENT_ARRAY_BUFFER, edges) : null,
        edgeCount: edges.length
      });
    });
    textures = images.map(upload);
    if (skipped.length) {
      say("Not drawn, since this browser's WebGL has only 16-bit indices and they have " +
          "more vertices: " + skipped.join(", "), "partial");
    }
  }

  // ------------------------------------------------------------ textures
  // Base colour textures come as data URIs of their image files, which the
  // browser decodes; a mesh is drawn untextured until its image is ready.

  var textures = [];
  var images = (data.textures || []).map(function (uri, k) {
    var image = new Image();
    image.onload = function () {
      if (program && !gl.isContextLost()) {
        textures[k] = upload(image);
        redraw();
      }
    };
    image.onerror = function () { note("warn", "texture " + k + " could not be decoded"); };
    image.src = uri;
    return image;
  });

  function powerOfTwo(n) { return n > 0 && (n & (n - 1)) === 0; }

  function upload(image) {
    if (!image.complete || !image.naturalWidth) {
      return null;
    }
    var t = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, true); // uvs count v from the bottom of the image
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, image);
    var whole = webgl2 || (powerOfTwo(image.naturalWidth) && powerOfTwo(image.naturalHeight));
    var wrap = whole ? gl.REPEAT : gl.CLAMP_TO_EDGE;
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, wrap);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, wrap);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    if (whole) {
      gl.generateMipmap(gl.TEXTURE_2D);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR_MIPMAP_LINEAR);
    } else {
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    }
    return t;
  }

  // ------------------------------------------------------------ drawing

  // Lines are drawn a little nearer the eye than the faces they border, or
  // the faces would hide them. This moves each line vertex along its line of
  // sight by a fraction of its distance, which keeps it on the same pixel at
  // any zoom; polygonOffset on the faces instead buried whole edges on
  // SwiftShader and let far edges show through.
  var LINE_PULL = 0.002;

  var wireframe = false, normalColours = false, pending = 0, checked = false;

  // A vertex attribute from a buffer, or the same value for every vertex.
  function attribute(location, b, n, value) {
    if (location < 0) {
      return;
    }
    if (b) {
      gl.enableVertexAttribArray(location);
      gl.bindBuffer(gl.ARRAY_BUFFER, b);
      gl.vertexAttribPointer(location, n, gl.FLOAT, false, 0, 0);
    } else {
      gl.disableVertexAttribArray(location);
      if (n === 3) gl.vertexAttrib3f(location, value[0], value[1], value[2]);
      else gl.vertexAttrib2f(location, value[0], value[1]);
    }
  }

  function draw() {
    pending = 0;
    if (gl.isContextLost()) {
      return;
    }
    var ratio = window.devicePixelRatio || 1, size = cssSize();
    var w = Math.max(1, Math.round(size[0] * ratio)), h = Math.max(1, Math.round(size[1] * ratio));
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    gl.viewport(0, 0, w, h);
    var bg = data.background;
    gl.clearColor(bg[0], bg[1], bg[2], 1);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);

    var d = distance(), eye = eyeAt(d);
    // Near and far hug the bounding sphere, wherever panning has taken the
    // eye; near leaves room for the lines pulled toward the eye.
    var fromCentre = Math.sqrt(dot(sub(eye, centre), sub(eye, centre)));
    var far = fromCentre + radius * 1.05;
    var near = Math.max(fromCentre - radius * 1.05, far * 1e-3) * (1 - 2 * LINE_PULL);
    var view = lookAt(eye, camera.target, [0, 1, 0]);

    gl.useProgram(program);
    gl.uniformMatrix4fv(locations.view, false, view);
    gl.uniformMatrix4fv(locations.projection, false, perspective(FOV, w / h, near, far));
    gl.uniformMatrix3fv(locations.normalView, false, upper3(view));
    gl.enable(gl.DEPTH_TEST);
    gl.enableVertexAttribArray(locations.position);
    gl.enableVertexAttribArray(locations.normal);

    drawn.forEach(function (part) {
      gl.bindBuffer(gl.ARRAY_BUFFER, part.positions);
      gl.vertexAttribPointer(locations.position, 3, gl.FLOAT, false, 0, 0);
      gl.bindBuffer(gl.ARRAY_BUFFER, part.normals);
      gl.vertexAttribPointer(locations.normal, 3, gl.FLOAT, false, 0, 0);
      attribute(locations.vertexColor, part.colors, 3, [1, 1, 1]);
      attribute(locations.uv, part.uvs, 2, [0, 0]);
      if (part.triangles) {
        gl.uniform1i(locations.mode, normalColours ? 1 : 0);
        gl.uniform1f(locations.pull, 0);
        gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, part.triangles);
        var runs = part.mesh.groups ||
            [{ first: 0, count: part.triangleCount / 3, texture: -1,
               color: part.colors ? [1, 1, 1] : part.mesh.color }];
        var size = part.type === gl.UNSIGNED_INT ? 4 : 2;
        runs.forEach(function (run) {
          var t = run.texture >= 0 ? textures[run.texture] : null;
          gl.uniform3fv(locations.color, run.color);
          gl.uniform1i(locations.textured, t ? 1 : 0);
          if (t) {
            gl.activeTexture(gl.TEXTURE0);
            gl.bindTexture(gl.TEXTURE_2D, t);
            gl.uniform1i(locations.texture, 0);
          }
          gl.drawElements(gl.TRIANGLES, run.count * 3, part.type, run.first * 3 * size);
        });
        gl.uniform1i(locations.textured, 0);
      }
      // A mesh of lines only always shows its lines, in its own colour.
      if (part.edges && (wireframe || !part.triangles)) {
        gl.uniform1i(locations.mode, 2);
        gl.uniform1f(locations.pull, LINE_PULL);
        gl.uniform3fv(locations.color, part.triangles ? data.wire : part.mesh.color);
        gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, part.edges);
        gl.drawElements(gl.LINES, part.edgeCount, part.type, 0);
      }
    });

    // One look at the error flag after the first frame with each setting,
    // not every frame: getError makes the browser wait for the GPU.
    if (!checked) {
      checked = true;
      var error = gl.getError();
      if (error !== gl.NO_ERROR && !gl.isContextLost()) {
        note("error", "WebGL error 0x" + error.toString(16) + " while drawing");
      }
    }
    if (!skipped.length) {
      root.setAttribute("data-qv-state", "drawn");
    }
  }

  function redraw() {
    if (!pending) {
      pending = window.requestAnimationFrame(draw);
    }
  }

  // ------------------------------------------------------------ input

  var drag = null;

  canvas.addEventListener("pointerdown", function (e) {
    var pan = e.button === 2 || e.button === 1 || (e.button === 0 && e.shiftKey);
    if (e.button !== 0 && !pan) {
      return;
    }
    canvas.focus();
    drag = { id: e.pointerId, x: e.clientX, y: e.clientY, pan: pan };
    try {
      canvas.setPointerCapture(e.pointerId);
    } catch (ignored) {
      // The pointer is already gone; the drag still works while it stays
      // over the canvas.
    }
    e.preventDefault();
  });

  canvas.addEventListener("pointermove", function (e) {
    if (!drag || e.pointerId !== drag.id) {
      return;
    }
    var dx = e.clientX - drag.x, dy = e.clientY - drag.y;
    drag.x = e.clientX;
    drag.y = e.clientY;
    if (drag.pan) {
      // One pixel of drag moves the scene one pixel at the target's depth.
      var scale = 2 * distance() * Math.tan(FOV / 2) / cssSize()[1];
      var eye = eyeAt(distance()), view = lookAt(eye, camera.target, [0, 1, 0]);
      var right = [view[0], view[4], view[8]], up = [view[1], view[5], view[9]];
      for (var i = 0; i < 3; i++) {
        camera.target[i] += (-right[i] * dx + up[i] * dy) * scale;
      }
    } else {
      camera.yaw -= dx * 0.008;
      camera.pitch = Math.max(-1.55, Math.min(1.55, camera.pitch + dy * 0.008));
    }
    redraw();
  });

  function endDrag(e) {
    if (drag && e.pointerId === drag.id) {
      drag = null;
    }
  }
  canvas.addEventListener("pointerup", endDrag);
  canvas.addEventListener("pointercancel", endDrag);
  canvas.addEventListener("contextmenu", function (e) { e.preventDefault(); });

  canvas.addEventListener("wheel", function (e) {
    e.preventDefault();
    var lines = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 400 : 1;
    camera.zoom = Math.max(0.02, Math.min(50, camera.zoom * Math.exp(e.deltaY * lines * 0.0015)));
    redraw();
  }, { passive: false });

  window.addEventListener("keydown", function (e) {
    if (e.ctrlKey || e.metaKey || e.altKey || !e.key) {
      return;
    }
    var key = e.key.toLowerCase();
    if (key === "w") {
      wireframe = !wireframe;
    } else if (key === "n") {
      normalColours = !normalColours;
    } else if (key === "r") {
      reset();
    } else {
      return;
    }
    checked = false;
    e.preventDefault();
    redraw();
  });

  // The page's first layout may come after the first frame (a notebook's
  // iframe can start with no size at all), and an iframe need not hear of
  // its window's resizes: watch the canvas itself where the browser can.
  window.addEventListener("resize", redraw);
  if (window.ResizeObserver) {
    new window.ResizeObserver(function () { redraw(); }).observe(canvas);
  }

  canvas.addEventListener("webglcontextlost", function (e) {
    e.preventDefault(); // so that the browser may give it back
    say("The graphics context was lost; the view comes back when the browser restores it.",
        "lost");
  });
  canvas.addEventListener("webglcontextrestored", function () {
    message.hidden = true;
    setup();
    checked = false;
    draw();
  });

  setup();
  draw();
})();
