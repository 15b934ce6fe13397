// Pemmy runs along the track; jump over the blocks. Tap, space or a tilt
// of the phone makes her jump.
(function () {
  const canvas = document.getElementById('game');
  const ctx = canvas.getContext('2d');
  const scoreText = document.getElementById('score');
  const ground = canvas.height - 30;
  const pemmy = { x: 60, y: ground, vy: 0, size: 28 };
  let blocks = [];
  let speed = 4;
  let score = 0;
  let over = false;
  let nextBlock = 60;

  function jump() {
    if (over) return restart();
    if (pemmy.y >= ground) pemmy.vy = -11;
  }

  function restart() {
    blocks = [];
    speed = 4;
    score = 0;
    over = false;
    nextBlock = 60;
    pemmy.y = ground;
    pemmy.vy = 0;
  }

  window.addEventListener('keydown', (e) => {
    if (e.code === 'Space' || e.code === 'ArrowUp') {
      e.preventDefault();
      jump();
    }
  });
  canvas.addEventListener('pointerdown', jump);
  window.addEventListener('deviceorientation', (e) => {
    if (e.beta !== null && e.beta < -15) jump();
  });

  function step() {
    if (!over) {
      pemmy.vy += 0.6;
      pemmy.y = Math.min(ground, pemmy.y + pemmy.vy);
      if (--nextBlock <= 0) {
        blocks.push({ x: canvas.width, w: 18 + Math.random() * 18, h: 20 + Math.random() * 30 });
        nextBlock = 50 + Math.floor(Math.random() * 60);
      }
      for (const b of blocks) b.x -= speed;
      blocks = blocks.filter((b) => b.x + b.w > 0);
      for (const b of blocks) {
        const hitX = pemmy.x + pemmy.size > b.x && pemmy.x < b.x + b.w;
        const hitY = pemmy.y > ground - b.h;
        if (hitX && hitY) over = true;
      }
      score += 1;
      speed = 4 + score / 600;
      scoreText.textContent = 'Score: ' + Math.floor(score / 10);
    }
    draw();
    requestAnimationFrame(step);
  }

  function draw() {
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.fillStyle = '#45427a';
    ctx.fillRect(0, ground, canvas.width, canvas.height - ground);
    ctx.fillStyle = '#ffb347';
    ctx.beginPath();
    ctx.arc(pemmy.x + pemmy.size / 2, pemmy.y - pemmy.size / 2, pemmy.size / 2, 0, Math.PI * 2);
    ctx.fill();
    ctx.fillStyle = '#1d1b2f';
    ctx.fillRect(pemmy.x + pemmy.size * 0.6, pemmy.y - pemmy.size * 0.7, 4, 4);
    ctx.fillStyle = '#7ee0c3';
    for (const b of blocks) ctx.fillRect(b.x, ground - b.h, b.w, b.h);
    if (over) {
      ctx.fillStyle = '#f4f1ff';
      ctx.font = 'bold 24px system-ui, sans-serif';
      ctx.textAlign = 'center';
      ctx.fillText('Ouch! Tap to run again', canvas.width / 2, canvas.height / 2);
    }
  }

  step();
})();
